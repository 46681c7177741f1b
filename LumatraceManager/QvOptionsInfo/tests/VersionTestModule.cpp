// A module that carries nothing but its version record (file version 4,20,0,1074), for the page's
// tests: the record is read from the file as data.
