// Q880 Flash Ostrel: the desktop program.
#include "gtk_host/startup.hpp"

int main() {
    return ostrel::gtk_host::run(ostrel::assets::embedded_assets());
}
