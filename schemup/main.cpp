/*
 * Unties the C++ streams from C stdio, then runs Main.
 */
#include <iostream>

#include "schemup/schemup.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return schemup::Main(argc, argv, schemup::DefaultEnvironment());
}
