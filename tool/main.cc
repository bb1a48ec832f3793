/*
 * Runs the start-up first, then hands the command line to Run.
 */
#include "tool/driver.h"

int main(int argc, char** argv) {
  vune::tool::InitAll();
  vune::tool::Run(argc, argv);
}
