// The client started without the login step (tests of the window and of the single instance).
#include "TSApplication.h"

int main(int argc, char** argv)
{
    TsClientOptions options;
    options.skipLogin = true;
    return TsRunClient(argc, argv, options);
}
