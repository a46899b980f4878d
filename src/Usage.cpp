// The banner and the command-line help.
#include <cstdio>

#include "ProtoT.h"

void banner() {
    std::fputs("Tolvane V1.4\n"
               "Switches the desktop archiving of the Workplace Shell on or off,\n"
               "directly or when enough has changed since the last archive:\n"
               "elapsed days, months and years, the files of a watched directory\n"
               "tree, or the user and system profiles. It also sets or queries\n"
               "the number of archives that the system keeps.\n"
               "Settings are read from Tolvane.INA beside the program.\n"
               "Run it without arguments to see the command line.\n"
               "\n",
               stdout);
}

void usage() {
    std::fputs("Commandline:\nTolvane [/ON] [/OFF] [/AUTOTIME] [/AUTOSICO] [/AUTOINI] [/NARC:x]\n", stdout);
    std::fputs("/ON       = Switch directly on\n", stdout);
    std::fputs("/OFF      = Switch directly off\n", stdout);
    std::fputs("/AUTOTIME = Switch in dependency of time\n", stdout);
    std::fputs("/AUTOSICO = Switch in dependency of files sizes and count\n", stdout);
    std::fputs("/AUTOINI  = Switch in dependency of ini-file changes\n", stdout);
    std::fputs("/NARC:x   = Set Number of Archives (with x from 1 to 9)\n", stdout);
    std::fputs("              set x to ? to query current setting.\n", stdout);
}
