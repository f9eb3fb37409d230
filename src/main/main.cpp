/*
 * Hands the command line to programm_starten and returns its exit code.
 */
#include "main/programm.h"

int main(int argc, char** argv) { return fennik::app::programm_starten(argc, argv); }
