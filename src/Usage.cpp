// The banner and the command-line help.
#include <cstdio>

#include "ProtoT.h"

void banner() {
    std::fputs("Tolvane V1.4\n"
               "Switches desktop archiving on or off, directly or when enough\n"
               "has changed since the last archive: elapsed days, months and\n"
               "years, the files of a watched directory tree, or the user and\n"
               "system profiles. It also sets or queries the number of archives.\n"
               "Settings are read from Tolvane.INA beside the program, and each\n"
               "run leaves its dates and measurements in the file named LogFile.\n"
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
