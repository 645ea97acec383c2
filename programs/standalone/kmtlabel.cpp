// kmtlabel: the CSV translation tool as a program of its own.
#include "programs/standalone/front_end.h"
#include "tools/csv_translate/csv_translate.h"

int main(int argc, char** argv) {
  const standalone::Program program{"kmtlabel", "Translate values from a csv file based on pcf information",
                                    "\tkmt entendre --help"};
  return standalone::main<csv_translate::Args>(program, argc, argv, csv_translate::run);
}
