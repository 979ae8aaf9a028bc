// The entry: nothing but the call into the handler chain.
#include "main/main/chain.hpp"

int main(int argc, char** argv) {
  return dorv::main::run(argc, argv);
}
