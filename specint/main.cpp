// specint specname... lim1 lim2
#include "specint/integrate.h"

int main(int argc, char** argv) { return specint::run(argc, argv); }
