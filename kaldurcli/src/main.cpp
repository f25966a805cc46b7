/*
 * Hands the arguments to kaldurcli_main() and returns its result as the exit status.
 */
#include "commands/run.hpp"

int main(int argc, char** argv) {
    return kaldur::kaldurcli_main(argc, argv);
}
