# The controller's side of the installapp module. For a package given as a
# tar archive on the controller, it asks the managed machine what its copy
# at dest/NAME holds, with one small shell command rather than a module run,
# and sends only the files that copy lacks or holds otherwise (a small tar
# of them) with the names to delete; the module puts them in place. Nothing
# is sent when the copy is current, nor for state=absent or state=rollback.
import base64
import hashlib
import os
import posixpath
import shlex
import shutil
import tarfile
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

ARCHIVE_SUFFIXES = ('.tar', '.tar.gz', '.tgz', '.tar.bz2', '.tar.xz')
CHUNK = 1 << 20
# A delta up to this size goes inside the module's arguments (as base64, a
# third more); a larger one costs less as a command's standard input, which
# holds it in memory, and one larger still goes as a file transfer.
INLINE_MAX = 4096
PIPE_MAX = 32 << 20

# What the copy at "$1" holds, for the managed machine's shell: first, when
# a user other than root (and the caller) may change the directory that
# would hold the copy or one above it, "open" and that directory, and
# nothing else, since the module refuses to update such a copy; "link" when
# the copy is a symbolic link, which it refuses too; otherwise each path
# below the copy as "KIND MODE SIZE" NUL PATH NUL LINK-TEXT NUL (the copy
# itself first, as PATH ""), an empty field, and each file's SHA-256 digest
# as sha256sum -z prints it; nothing for a copy that is not there or no
# directory. The path comes as a positional parameter, never as shell text.
LISTING_SCRIPT = r'''u=$(id -u) p=$(dirname -- "$1")
while [ ! -e "$p" ] && [ ! -L "$p" ]; do p=$(dirname -- "$p"); done
while :; do
  if [ "$(find -H "$p" -maxdepth 0 \( -perm /022 -o ! -uid 0 ! -uid $u \) \
       -print)" ]; then printf "open %s" "$p"; exit; fi
  [ "$p" = / ] && break; p=$(dirname -- "$p")
done
[ -L "$1" ] && { printf link; exit; }
[ -d "$1" ] || exit 0
cd -- "$1" && find . -printf "%y %m %s\0%P\0%l\0" && printf "\0" &&
  exec find . -type f -exec sha256sum -bz -- {} +'''


def member_path(name):
    """A member's path without "./" elements or a trailing "/"."""
    parts = [p for p in name.split('/') if p not in ('', '.')]
    if not parts or '..' in parts or name.startswith('/'):
        raise AnsibleActionFail('archive member %r is outside its package '
                                'directory' % name)
    return parts


def member_content(tar, member):
    """The size and SHA-256 digest of a file member (or hard link)."""
    h = hashlib.sha256()
    size = 0
    f = tar.extractfile(member)
    for block in iter(lambda: f.read(CHUNK), b''):
        h.update(block)
        size += len(block)
    return size, h.hexdigest()


def read_archive(tar):
    """The package's name, and what it holds by path inside the package
    directory: (entry as the module lists one, member)."""
    names = set()
    entries = {}
    for member in tar.getmembers():
        parts = member_path(member.name)
        names.add(parts[0])
        rel = '/'.join(parts[1:]) or '.'
        mode = member.mode & 0o7777
        if member.isdir():
            entry = ['d', mode, 0, '']
        elif member.issym():
            entry = ['l', mode, 0, member.linkname]
        elif member.isfile() or member.islnk():
            entry = ['f', mode] + list(member_content(tar, member))
        else:
            entry = ['o', mode, 0, '']
        entries[rel] = (entry, member)
    if len(names) != 1 or entries.get('.', (['d'],))[0][0] != 'd':
        raise AnsibleActionFail('the archive must hold one package directory '
                                'at its top, not %s' % sorted(names))
    for rel in entries:
        parts = rel.split('/')
        for i in range(1, len(parts)):
            above = entries.get('/'.join(parts[:i]))
            if above is not None and above[0][0] != 'd':
                raise AnsibleActionFail(
                    'archive member %s lies below %s, which is no directory'
                    % (rel, '/'.join(parts[:i])))
    return names.pop(), entries


def parse_listing(out, copy):
    """LISTING_SCRIPT's output for copy: {'refused': why} when the copy may
    not be updated, else {'entries': {path inside the copy: entry as
    read_archive's}}."""
    if out.startswith('open '):
        return {'refused': 'refusing to update %s: another user may change '
                           '%s' % (copy, out[len('open '):])}
    if out == 'link':
        return {'refused': '%s is a symbolic link' % copy}
    fields = out.split('\0')
    entries = {}
    at = 0
    while at + 2 < len(fields) and fields[at]:
        kind, mode, size = fields[at].split(' ')
        rel, text = fields[at + 1] or '.', fields[at + 2]
        mode = int(mode, 8)
        if kind == 'f':
            entries[rel] = ['f', mode, int(size), '']
        elif kind == 'd':
            entries[rel] = ['d', mode, 0, '']
        elif kind == 'l':
            entries[rel] = ['l', mode, 0, text]
        else:
            entries[rel] = ['o', mode, 0, '']
        at += 3
    # "DIGEST *./PATH": a file with no digest (unreadable) differs.
    for line in fields[at + 1:]:
        rel = line[68:]
        if line[64:68] == ' *./' and entries.get(rel, [''])[0] == 'f':
            entries[rel][3] = line[:64]
    return {'entries': entries}


def differs(entry, have):
    # A link's mode is none of its own: only its text counts.
    if entry[0] == 'l':
        return have[3] != entry[3]
    return list(have) != entry


def plan(wanted, held):
    """What to send (paths inside the package) and what to delete, for the
    copy that holds held to hold wanted."""
    send = []
    delete = []
    for rel, (entry, _) in sorted(wanted.items()):
        have = held.get(rel)
        if have is not None and have[0] != entry[0]:
            delete.append(rel)
            have = None
        if have is None or differs(entry, have):
            send.append(rel)
    delete += sorted(rel for rel in held if rel not in wanted)
    if send and '.' not in send:
        send.insert(0, '.')
    return send, delete


def write_delta(tar, wanted, send, path):
    """A gzip'd tar of the paths to send, root's, "." first, every directory
    before what lies in it."""
    with tarfile.open(path, 'w:gz') as out:
        for rel in sorted(send, key=lambda r: (r != '.', r.count('/'), r)):
            entry, member = wanted[rel]
            info = tarfile.TarInfo(rel)
            info.mode = entry[1]
            info.mtime = member.mtime
            info.uid = info.gid = 0
            info.uname = info.gname = 'root'
            if entry[0] == 'd':
                info.type = tarfile.DIRTYPE
                out.addfile(info)
            elif entry[0] == 'l':
                info.type = tarfile.SYMTYPE
                info.linkname = entry[3]
                out.addfile(info)
            elif entry[0] == 'f':
                info.size = entry[2]
                out.addfile(info, tar.extractfile(member))
            else:
                raise AnsibleActionFail('%s is no file, link or directory; '
                                        'the installer refuses it' % rel)


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = self._task.args.copy()
        package = args.get('package')
        if not isinstance(package, str) or \
                not package.endswith(ARCHIVE_SUFFIXES):
            result.update(self._module(args, task_vars))
            return result
        try:
            source = self._find_needle('files', package)
        except Exception as e:
            raise AnsibleActionFail('archive %s not found on the controller: '
                                    '%s' % (package, e))
        try:
            with tarfile.open(source) as tar:
                result.update(self._from_archive(tar, args, task_vars))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def _module(self, args, task_vars):
        return self._execute_module(module_name='installapp',
                                    module_args=args, task_vars=task_vars)

    def _from_archive(self, tar, args, task_vars):
        name, wanted = read_archive(tar)
        dest = args.get('dest') or '/opt/pkg'
        args['package'] = self._connection._shell.join_path(dest, name)
        if args.get('state', 'present') != 'present':
            return self._module(args, task_vars)
        if not posixpath.isabs(dest):
            raise AnsibleActionFail('dest %s is no absolute path' % dest)
        held = self._listing(args['package'])
        if 'refused' in held:
            return dict(failed=True, msg=held['refused'])
        send, delete = plan(wanted, held['entries'])
        sent = 0
        if send:
            sent = self._send(tar, wanted, send, args)
        args['delete'] = delete
        result = self._module(args, task_vars)
        files = [r for r in send if wanted[r][0][0] in ('f', 'l')]
        result['transfer'] = dict(files=len(files), bytes=sent,
                                  deleted=delete)
        return result

    def _listing(self, copy):
        """What the managed machine's copy holds, as parse_listing tells."""
        command = 'sh -c %s sh %s' % (shlex.quote(LISTING_SCRIPT),
                                      shlex.quote(copy))
        res = self._low_level_execute_command(command)
        if res['rc'] != 0:
            raise AnsibleActionFail('listing %s failed (status %d): %s' %
                                    (copy, res['rc'], res['stderr'].strip()))
        try:
            return parse_listing(res['stdout'], copy)
        except ValueError:
            raise AnsibleActionFail('listing %s: not what find prints: %r' %
                                    (copy, res['stdout'][:200]))

    def _put(self, path, remote):
        """Copies path to remote as the connection's user, through the
        standard input of one command where the connection can (less to
        send than a file transfer of its own)."""
        if not self._connection.has_pipelining or \
                os.path.getsize(path) > PIPE_MAX:
            self._transfer_file(path, remote)
            return
        with open(path, 'rb') as f:
            data = f.read()
        res = self._low_level_execute_command(
            'sh -c %s sh %s' % (shlex.quote('cat >"$1"'), shlex.quote(remote)),
            sudoable=False, in_data=data)
        if res['rc'] != 0:
            raise AnsibleActionFail('sending %s failed (status %d): %s' %
                                    (remote, res['rc'],
                                     res['stderr'].strip()))

    def _send(self, tar, wanted, send, args):
        """Sends the delta; gives its size in bytes."""
        local = tempfile.mkdtemp(prefix='installapp-')
        try:
            path = os.path.join(local, 'delta.tar.gz')
            write_delta(tar, wanted, send, path)
            size = os.path.getsize(path)
            if size <= INLINE_MAX:
                with open(path, 'rb') as f:
                    args['delta_data'] = base64.b64encode(f.read()).decode()
                return size
            tmpdir = self._connection._shell.tmpdir or self._make_tmp_path()
            remote = self._connection._shell.join_path(tmpdir, 'delta.tar.gz')
            self._put(path, remote)
            self._fixup_perms2((tmpdir, remote), execute=False)
            args['delta'] = remote
            return size
        finally:
            shutil.rmtree(local, ignore_errors=True)
