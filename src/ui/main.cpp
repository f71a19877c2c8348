/*
 * Starts the program: returns whatever program_entry returns.
 */
#include "ui/app_shell.hpp"

int main() { return nimbra::ui::program_entry(); }
