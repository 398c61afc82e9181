// zentrapkg: the firmware package tool (build, list, verify, extract).
#include "tools/pkgtool.h"

int main(int argc, char** argv) { return pkgtool::ZentrapkgMain(argc, argv); }
