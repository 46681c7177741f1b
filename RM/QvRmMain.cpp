// QvRm: the resource-manager service program.
#include "QvDbgUtil.h"  // this program's crash and deadlock reports
#include "QvRmService.h"

int main(int argc, char** argv) { return qv::rm::CRmService::Main(argc, argv); }
