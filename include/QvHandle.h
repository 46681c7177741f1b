/* HANDLE: a waitable or openable object of the system (event, semaphore, timer, thread, process,
 * device). On Linux a HANDLE is the object's file descriptor, so an application can put it into
 * its own poll loop. It is 8 bytes wide, as a pointer is, wherever a record carries one.
 * 0 is "no handle" (the OS layer never hands out descriptor 0); INVALID_HANDLE_VALUE is -1. */
#ifndef QV_HANDLE_H
#define QV_HANDLE_H

#include <stdint.h>

typedef intptr_t HANDLE;

#define INVALID_HANDLE_VALUE ((HANDLE)-1)

#endif
