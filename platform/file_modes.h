#pragma once

// The gateway's logs, saved attachments and state hold personal data: what it
// creates is 0640 (files) and 0750 (folders) whatever umask it was started
// with. Called once at the start of main, before any thread exists (the umask
// is the process's).
void RestrictCreatedFileModes();
