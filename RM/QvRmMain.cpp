// QvRm: the resource-manager service program.
#include "QvRmService.h"

int main(int argc, char** argv) { return qv::rm::CRmService::Main(argc, argv); }
