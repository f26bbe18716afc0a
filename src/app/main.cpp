#include "app/run.h"

int main(int argc, char** argv) { return kavrel::runMain(argc, argv); }
