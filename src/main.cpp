/*
 * Passes the command line on unchanged; app_main's result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char **argv) { return parlivo::app_main(argc, argv); }
