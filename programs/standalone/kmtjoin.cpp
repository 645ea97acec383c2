// kmtjoin: the join tool as a program of its own.
#include "programs/standalone/front_end.h"
#include "tools/kelmotra_unir/kelmotra_unir.h"

int main(int argc, char** argv) {
  const standalone::Program program{"kmtjoin", "Join event values among traces and types by semantic",
                                    "\tkmt unir --help"};
  return standalone::main<kelmotra_unir::Args>(program, argc, argv, kelmotra_unir::run);
}
