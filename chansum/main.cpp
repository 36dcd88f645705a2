// chansum [-limit lim1 lim2] -spectrum specname...
#include "chansum/chansum.h"

int main(int argc, char** argv) { return chansum::run(argc, argv); }
