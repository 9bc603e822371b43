// Who may read and write what logcycle makes: an archive gets exactly the
// live log's permissions (mode, owner, group, and its access ACL or none),
// and a live log that logcycle creates gets 0666 less the umask and no ACL.
// A default ACL on the folder would otherwise give every new file more
// (it replaces the umask, and fchmod leaves its named entries in place).
// The ACL is the extended attribute system.posix_acl_access, copied as the
// kernel gives it: no library reads it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Gives the file open on `to` the permissions of the file open on `from`,
// its status and its access ACL read in one look (between two statuses
// that agree, a few times at most): the ACL copied or removed, then the
// mode; the owner and group first, where this process may give them (as a
// normal user it may not, and the file stays its own). One whose
// permissions change at every look gives the owner's bits of both, and no
// ACL: never more than either state allowed. 0 or errno.
int copy_permissions(int from, int to);

// Gives the file open on `fd`, just created, `mode` less the umask and no
// ACL, whatever the folder's default ACL gave it. 0 or errno.
int set_new_file_mode(int fd, mode_t mode);

// The process's umask, read without changing it.
mode_t current_umask();
