/*
 * Passes the command line to TsRunClient and exits with its result.
 */
#include "TSApplication.h"

int main(int argc, char** argv)
{
    return TsRunClient(argc, argv);
}
