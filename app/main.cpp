// The program's entry. The file-creation mask is left as the caller set it:
// what the program and its elevated copy create keeps the user's modes.
#include "app/Shell.h"

int main() {
    return Bootstrapper::RunApplication();
}
