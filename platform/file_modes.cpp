/*
 * Sets the process umask to 027: a requested 0666 becomes 0640.
 */
#include "platform/file_modes.h"

#include <sys/stat.h>

void RestrictCreatedFileModes()
{
    ::umask(027);
}
