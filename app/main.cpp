#include "app/zentrafw_main.h"

int main(int argc, char** argv) { return RunZentrafw(argc, argv); }
