// kmtcheck: the check tool as a program of its own.
#include "programs/standalone/front_end.h"
#include "tools/check/check.h"

int main(int argc, char** argv) {
  const standalone::Program program{"kmtcheck", "Check that a trace is not ill-formated.",
                                    "\tkmt comprovar --help"};
  return standalone::main<check::Args>(program, argc, argv, [](check::Args args, auto traces) {
    return check::run(args.exhaustive_check, std::move(traces));
  });
}
