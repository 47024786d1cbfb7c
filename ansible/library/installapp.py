#!/usr/bin/python3
# Installs, checks, rolls back or removes one application with installapp and
# appctl on the managed machine, and tells Ansible whether anything changed.
# It compares first and runs nothing when nothing would change.
# Its documentation lies beside it, in installapp.yml.

import base64
import glob
import hashlib
import json
import os
import re
import shutil
import stat
import tempfile

from ansible.module_utils.basic import AnsibleModule

RECORD_DIR = '/usr/local/uninstall'
PROGRESS_DIR = '/tmp/databack'
STATE_DIR = '/var/lib/installapp'
ARCHIVE_SUFFIXES = ('.tar', '.tar.gz', '.tgz', '.tar.bz2', '.tar.xz')
# The installer refuses list lines longer than this.
LIST_LINE_MAX = 4096
# Files up to this size are shown as text diffs when they are text.
DIFF_TEXT_MAX = 64 * 1024
CHUNK = 1 << 20


# --- The package directory on this machine -------------------------------

def walk_tree(root):
    """Every path below root, by its path inside root -> its path here."""
    tree = {}
    if not os.path.isdir(root) or os.path.islink(root):
        return tree
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            tree[os.path.relpath(path, root)] = path
    return tree


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(CHUNK), b''):
            h.update(block)
    return h.hexdigest()


def inside(rel):
    """Whether rel names a path inside the package directory."""
    parts = rel.split('/')
    return rel not in ('', '.') and not rel.startswith('/') and \
        '..' not in parts and '' not in parts


def reached_directly(package_dir, rel):
    """Whether package_dir/rel is reached without a link on the way (its
    last element may be one): what the copy's links lead to is not its."""
    parent = os.path.dirname(rel)
    want = os.path.join(os.path.realpath(package_dir), parent)
    return os.path.realpath(os.path.join(package_dir, parent)) == \
        os.path.normpath(want)


def remove_path(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def unpack_delta(module, delta, into):
    os.makedirs(into, mode=0o700, exist_ok=True)
    # --no-same-owner: the controller's users must not own what root runs.
    rc, out, err = module.run_command(
        ['tar', '-xf', delta, '-C', into, '--no-same-owner'])
    if rc != 0:
        module.fail_json(msg='unpacking %s failed: %s' % (delta, err.strip()))
    for rel in walk_tree(into):
        if not inside(rel):
            module.fail_json(msg='%s holds %s, outside the package' %
                             (delta, rel))


def untrusted_parent(path):
    """The first directory from path up to "/" that a user other than root
    (and this module's user) could change, or None."""
    me = os.geteuid()
    while True:
        st = os.stat(path)
        if st.st_uid not in (0, me) or st.st_mode & 0o022:
            return path
        if path == '/':
            return None
        path = os.path.dirname(path)


def refuse_untrusted(module, package_dir):
    """Fails when another user who may change a directory on the way to
    package_dir could swap what root writes and deletes there (the
    installer refuses such a package too)."""
    existing = os.path.dirname(package_dir)
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    open_dir = untrusted_parent(existing)
    if open_dir:
        module.fail_json(msg='refusing to update %s: another user may change '
                         '%s' % (package_dir, open_dir))


def apply_delta(module, package_dir, delta, deleted):
    """Brings the copy at package_dir up to date: deletes what the
    controller's package lacks, then moves the files sent into place, each
    with one rename."""
    for rel in deleted:
        if not inside(rel):
            module.fail_json(msg='refusing to delete %s: outside the package'
                             % rel)
    refuse_untrusted(module, package_dir)
    parent = os.path.dirname(package_dir)
    os.makedirs(parent, mode=0o755, exist_ok=True)
    if os.path.islink(package_dir):
        module.fail_json(msg='%s is a symbolic link' % package_dir)
    if not os.path.isdir(package_dir):
        os.mkdir(package_dir, 0o755)
    for rel in sorted(deleted, key=lambda r: -r.count('/')):
        # Never through a link of the copy: what it leads to is not the
        # copy's.
        if reached_directly(package_dir, rel):
            remove_path(os.path.join(package_dir, rel))
    if not delta:
        return
    stage = tempfile.mkdtemp(prefix='.installapp-', dir=parent)
    try:
        unpack_delta(module, delta, stage)
        # The delta's first member, ".", carries the package directory's
        # mode (the installer refuses a package others may change).
        os.chmod(package_dir, stat.S_IMODE(os.lstat(stage).st_mode))
        for rel in sorted(walk_tree(stage), key=lambda r: r.count('/')):
            src = os.path.join(stage, rel)
            dst = os.path.join(package_dir, rel)
            if not reached_directly(package_dir, rel):
                module.fail_json(msg='refusing to write %s: a link of the '
                                 'package lies on its way' % dst)
            st = os.lstat(src)
            if stat.S_ISDIR(st.st_mode):
                if not os.path.isdir(dst) or os.path.islink(dst):
                    remove_path(dst)
                    os.mkdir(dst)
                os.chmod(dst, stat.S_IMODE(st.st_mode))
            else:
                if os.path.isdir(dst) and not os.path.islink(dst):
                    shutil.rmtree(dst)
                os.rename(src, dst)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def planned_tree(module, package_dir, delta, deleted):
    """The package tree as it will be once delta is in and deleted gone,
    built in a temporary directory (check mode changes no copy)."""
    tree = walk_tree(package_dir)
    for rel in deleted:
        for key in [k for k in tree if k == rel or k.startswith(rel + '/')]:
            del tree[key]
    if delta:
        stage = os.path.join(module.tmpdir, 'delta')
        unpack_delta(module, delta, stage)
        tree.update(walk_tree(stage))
    return tree


# --- The package's lists -----------------------------------------------------

def list_lines(tree, name):
    """The lines of one of the package's lists, as the installer splits
    them; a line too long for it is left out, as it leaves it out."""
    path = tree.get(name)
    if path is None:
        return []
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError:
        return []
    lines = data.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    out = []
    for line in lines:
        if line.endswith(b'\r'):
            line = line[:-1]
        if len(line) <= LIST_LINE_MAX:
            out.append(os.fsdecode(line))
    return out


def remove_entries(tree):
    """The remove list's entries that the installer takes: every line that
    is not empty, untrimmed, taken against "/"."""
    entries = []
    for line in list_lines(tree, 'remove_list'):
        path = os.path.normpath(os.path.join('/', line)) if line else ''
        if line and path != '/' and '..' not in line.split('/'):
            entries.append(path)
    return entries


def back_saved(tree):
    """The paths the back list saves now (each word of its lines expanded
    as a pattern against "/"; words that name nothing left out)."""
    saved = []
    for line in list_lines(tree, 'back_list'):
        if not line.strip():
            continue
        for word in re.split(r'[ \t]+', line):
            if not word or '..' in word.split('/'):
                continue
            pattern = os.path.join('/', word)
            matches = glob.glob(pattern) if glob.has_magic(word) else []
            for path in matches or [pattern]:
                if os.path.lexists(path):
                    saved.append(os.path.normpath(path))
    return saved


def restored_by_back_list(path, saved):
    """Whether the run puts path back as it is now: the back list saves it,
    by itself or in a directory it names, and it exists."""
    if not os.path.lexists(path):
        return False
    for entry in saved:
        if path == entry:
            return True
        if os.path.isdir(entry) and not os.path.islink(entry) and \
                path.startswith(entry.rstrip('/') + '/'):
            return True
    return False


# --- What the run would change ---------------------------------------------

def same_content(system, package, size):
    """Whether the system file (a link followed) holds the package file's
    bytes: first by size, then byte for byte."""
    try:
        st = os.stat(system)
        if not stat.S_ISREG(st.st_mode) or st.st_size != size:
            return False
        with open(system, 'rb') as a, open(package, 'rb') as b:
            while True:
                x = a.read(CHUNK)
                if x != b.read(CHUNK):
                    return False
                if not x:
                    return True
    except OSError:
        return False


def link_text(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def tree_differences(tree):
    """What the mirror and the cleaning would change: (WHAT, system path,
    package path), in the mirror's order, remove-list paths first."""
    out = []
    saved = back_saved(tree)
    installs = set()
    mirror = []
    for rel in sorted(tree):
        src = tree[rel]
        st = os.lstat(src)
        system = '/' + rel
        if stat.S_ISLNK(st.st_mode):
            installs.add(system)
            if link_text(system) != os.readlink(src):
                mirror.append(('link', system, src))
        elif stat.S_ISDIR(st.st_mode):
            if not os.path.isdir(system):
                mirror.append(('mkdir', system, src))
        elif '/' not in rel:
            # The top level's files (the installer, lists, hooks) stay.
            continue
        elif not stat.S_ISREG(st.st_mode):
            mirror.append(('special', system, src))
        elif restored_by_back_list(system, saved):
            installs.add(system)
        else:
            installs.add(system)
            if not same_content(system, src, st.st_size):
                what = 'content' if os.path.lexists(system) else 'missing'
                mirror.append((what, system, src))
    for entry in remove_entries(tree):
        # A path the package holds is put back by the mirror.
        if entry in installs or not os.path.lexists(entry):
            continue
        if os.path.isdir(entry) and not os.path.islink(entry) and \
                os.listdir(entry):
            continue  # a directory that is not empty stays
        out.append(('remove', entry, None))
    return out + mirror


def progress_file(name):
    return os.path.join(PROGRESS_DIR, 'json-' + name)


def manifest_path(name):
    return os.path.join(STATE_DIR, 'manifest-' + name)


def read_progress(name):
    try:
        with open(progress_file(name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns)


def manifest_header(name):
    """The fields of the manifest's header; None when there is none."""
    try:
        with open(manifest_path(name), 'rb') as f:
            return f.readline().rstrip(b'\n').split(b'\t')
    except OSError:
        return None


def manifest_complete(name):
    """False when the manifest's header says its run did not finish."""
    header = manifest_header(name)
    return not (header is not None and len(header) >= 4 and header[3] == b'0')


def sealed_version(tree):
    """The version a package's manifest declares, None when it has none."""
    path = tree.get('package_manifest')
    if path is None or os.path.islink(path):
        return None
    try:
        with open(path, 'rb') as f:
            head = [f.readline() for _ in range(3)]
    except OSError:
        return None
    if not head[2].startswith(b'version ') or not head[2].endswith(b'\n'):
        return None
    return head[2][len(b'version '):-1].decode('utf-8', 'replace')


def installed_version(name):
    """The version the last run recorded, None when it recorded none."""
    header = manifest_header(name)
    if header is None or len(header) < 6 or header[5] == b'-':
        return None
    return header[5].decode('utf-8', 'replace')


def version_difference(name, tree):
    """A run is due when the package's version is not the one recorded,
    even when no file differs: the run records the new one."""
    wanted, have = sealed_version(tree), installed_version(name)
    if wanted == have:
        return []
    return [('version', '%s: %s -> %s' % (name, have or '-', wanted or '-'),
             None)]


def state_differences(name):
    """Why a run is due whatever the files say."""
    if not os.path.exists(os.path.join(RECORD_DIR, name)):
        return [('install', name, None)]
    archive = os.path.join(STATE_DIR, 'app-config-%s.bz2' % name)
    if os.path.lexists(archive) or not manifest_complete(name):
        return [('unfinished', name, None)]
    error = read_progress(name).get('error')
    if error:
        return [('failed', '%s: %s' % (name, error), None)]
    return []


# --- Diff mode ---------------------------------------------------------------

def small_text(path):
    """The content of a small text file, or None."""
    try:
        if os.stat(path).st_size > DIFF_TEXT_MAX:
            return None
        with open(path, 'rb') as f:
            data = f.read(DIFF_TEXT_MAX + 1)
    except OSError:
        return None
    if b'\0' in data:
        return None
    try:
        return data.decode('utf-8')
    except UnicodeDecodeError:
        return None


def file_summary(path):
    try:
        return '%d bytes, sha256 %s' % (os.stat(path).st_size, sha256_of(path))
    except OSError as e:
        return 'unreadable (%s)' % e.strerror


def diff_entry(what, system, src):
    if what in ('content', 'missing'):
        before = '' if what == 'missing' else small_text(system)
        after = small_text(src)
        if before is not None and after is not None:
            return dict(before_header=system if what == 'content'
                        else '%s (missing)' % system,
                        after_header=system, before=before, after=after)
        if what == 'missing':
            return dict(prepared='%s: new file, %s\n' %
                        (system, file_summary(src)))
        return dict(prepared='%s: binary differs: %s -> %s\n' %
                    (system, file_summary(system), file_summary(src)))
    if what == 'link':
        old = link_text(system)
        return dict(before_header=system, after_header=system,
                    before='' if old is None else '-> %s\n' % old,
                    after='-> %s\n' % os.readlink(src))
    texts = {'mkdir': '%s: directory created\n',
             'remove': '%s: removed (remove list)\n',
             'special': '%s: not a regular file in the package; refused\n',
             'install': '%s: not installed yet\n',
             'unfinished': '%s: the last run did not finish\n',
             'version': 'version %s\n',
             'failed': '%s: the last run ended with failures; it runs '
                       'again\n'}
    return dict(prepared=texts[what] % system)


# --- Running the installer ---------------------------------------------------

def package_links(tree):
    """The package's links: system path -> link text."""
    return {'/' + rel: os.readlink(path) for rel, path in tree.items()
            if os.path.islink(path)}


def hook_errors(lines):
    """The standard error of every hook that failed, by hook: the lines
    after "[Error] exec HOOK: ..." up to the installer's next line."""
    errors = {}
    hook = None
    own = ('[OK] ', '[OK]:', '[Error] ', '[Warning] ', '[Failed]', '{"now"',
           'install complete!!!', 'kill ', 'clean ')
    for line in lines:
        if line.startswith('[Error] exec '):
            hook = line[len('[Error] exec '):].split(': ', 1)[0]
            errors[hook] = []
        elif hook is not None and not line.startswith(own):
            errors[hook].append(line)
        else:
            hook = None
    return {h: '\n'.join(text).strip() for h, text in errors.items()}


def failure_message(rc, error, hooks, err):
    msg = error or err.strip() or 'installapp exited %d' % rc
    for hook, text in hooks.items():
        if text:
            msg += '\n%s: %s' % (hook, text)
    return msg


# Where the system's own installer lies: the Debian package's, then the one
# "cmake --install" put under /usr/local.
SYSTEM_INSTALLERS = ('/usr/bin/installapp', '/usr/local/bin/installapp')


def system_installer():
    """The system's own installer, when one is root's regular file that
    nobody else may write; None otherwise."""
    for path in SYSTEM_INSTALLERS:
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode) and st.st_uid == 0 and \
                not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return path
    return None


def installer_command(module, package_dir):
    installer = module.params['installer']
    if not installer:
        system = system_installer()
        if system:
            return [system, package_dir]
        return [os.path.join(package_dir, 'installapp')]
    if '/' not in installer:
        installer = module.get_bin_path(installer, required=True)
    return [installer, package_dir]


def stopped_unchanged(rc, touched, lines):
    """Whether a run stopped before it changed anything: a fatal stop (exit
    status 1) before it stopped a process or published its first progress
    document, as a refused package (unsigned, untrusted, damaged, older), a
    lock that another run holds or an unsafe place end it."""
    return rc == 1 and not touched and \
        not any(line.startswith('kill ') for line in lines)


def run_installer(module, name, tree, package_dir, result):
    links_before = {s: (t, link_text(s))
                    for s, t in package_links(tree).items()}
    removable = [e for e in remove_entries(tree) if os.path.lexists(e)]
    progress_before = file_identity(progress_file(name))
    rc, out, err = module.run_command(installer_command(module, package_dir),
                                      cwd='/')
    lines = out.splitlines()
    installed = [l.rsplit(' to ', 1)[1] for l in lines
                 if l.startswith('[OK]: safe copy ') and ' to ' in l]
    linked = sorted(s for s, (text, before) in links_before.items()
                    if before != text and
                    '[OK] linked %s -> %s' % (text, s) in lines)
    removed = [e for e in removable if not os.path.lexists(e)]
    # A run that stopped before it held the lock left the file as it was.
    touched = file_identity(progress_file(name)) != progress_before
    doc = read_progress(name) if touched else {}
    error = doc.get('error', '') if rc != 0 else ''
    failures = 0
    match = re.match(r'(\d+) failures?;', error)
    if match:
        failures = int(match.group(1))
    hooks = hook_errors(lines)
    result.update(rc=rc, installed=installed, linked=linked, removed=removed,
                  now=doc.get('now'), total=doc.get('total'),
                  failures=failures, error=error, hook_errors=hooks,
                  stdout_lines=lines, stderr=err)
    if rc != 0:
        module.fail_json(msg=failure_message(rc, error, hooks, err),
                         changed=not stopped_unchanged(rc, touched, lines),
                         **result)
    module.exit_json(changed=True, **result)


def delta_file(module):
    """The delta's path on this machine, when there is one."""
    data = module.params['delta_data']
    if not data:
        return module.params['delta']
    path = os.path.join(module.tmpdir, 'delta.tar.gz')
    with open(path, 'wb') as f:
        f.write(base64.b64decode(data))
    return path


def present(module, name, package_dir):
    p = module.params
    result = dict(name=name, package_dir=package_dir, installed=[],
                  linked=[], removed=[])
    delta = delta_file(module)
    if delta or p['delete']:
        if module.check_mode:
            tree = planned_tree(module, package_dir, delta, p['delete'])
        else:
            apply_delta(module, package_dir, delta, p['delete'])
            tree = walk_tree(package_dir)
    else:
        tree = walk_tree(package_dir)
    if not tree:
        module.fail_json(msg='%s is no package directory' % package_dir,
                         **result)
    found = (state_differences(name) + version_difference(name, tree) +
             tree_differences(tree))
    result['differences'] = ['%s\t%s' % (what, path)
                             for what, path, _ in found]
    if module._diff:
        result['diff'] = [diff_entry(*d) for d in found]
    if not found or module.check_mode:
        module.exit_json(changed=bool(found), **result)
    run_installer(module, name, tree, package_dir, result)


# --- appctl ---------------------------------------------------------------

def fields(lines, kind):
    return [l.split('\t', 1)[1] for l in lines if l.startswith(kind + '\t')]


def is_installed(name):
    return os.path.exists(os.path.join(RECORD_DIR, name))


def absent(module, appctl, name):
    """appctl remove, when the application is installed, or with purge
    when a removal left its configuration (the state config: no install
    record, a manifest)."""
    left = not is_installed(name) and os.path.lexists(manifest_path(name))
    if not is_installed(name) and not (left and module.params['purge']):
        module.exit_json(changed=False, name=name, removed=[],
                         msg='%s is not installed%s' %
                         (name, '; its configuration stays until purged'
                          if left else ''))
    args = [appctl, 'remove', name]
    if module.params['purge']:
        args.append('--purge')
    if module.check_mode:
        args.append('--dry-run')
    rc, out, err = module.run_command(args)
    lines = out.splitlines()
    removed = fields(lines, 'removed')
    result = dict(rc=rc, name=name, removed=removed,
                  failed_paths=fields(lines, 'failed'), stdout_lines=lines,
                  stderr=err)
    if module._diff:
        result['diff'] = [dict(prepared=''.join('%s: removed\n' % path
                                                for path in removed))]
    # A purge of what a removal left may find its files gone already; the
    # manifest it takes is the change then.
    changed = bool(removed) or (left and (module.check_mode or
                                          not os.path.lexists(
                                              manifest_path(name))))
    if rc != 0:
        module.fail_json(msg='appctl remove %s: %s' % (name, err.strip()),
                         changed=changed and not module.check_mode,
                         **result)
    module.exit_json(changed=changed, **result)


def rollback(module, appctl, name):
    args = [appctl, 'rollback', name]
    if module.check_mode:
        args.append('--dry-run')
    rc, out, err = module.run_command(args)
    lines = out.splitlines()
    restored = fields(lines, 'restored')
    removed = fields(lines, 'removed')
    saved = fields(lines, 'saved')
    result = dict(rc=rc, name=name, restored=restored, removed=removed,
                  saved=saved, failed_paths=fields(lines, 'failed'),
                  stdout_lines=lines, stderr=err)
    if module._diff:
        result['diff'] = [dict(prepared=''.join(
            '%s: %s\n' % (path, what) for what, paths in
            (('put back', restored), ('removed', removed)) for path in paths))]
    changed = bool(restored or removed or saved)
    nothing = ': nothing to go back to'
    if rc == 1 and err.strip().endswith(name + nothing):
        # Not "rc": Ansible takes a non-zero rc for a failed task.
        del result['rc']
        module.exit_json(changed=False, msg=err.strip(), **result)
    if rc != 0:
        module.fail_json(msg='appctl rollback %s: %s' % (name, err.strip()),
                         changed=changed and not module.check_mode, **result)
    module.exit_json(changed=changed, **result)


# --- Arguments ---------------------------------------------------------------

def app_name(module):
    """The application's name, from name or the package directory's."""
    p = module.params
    package = p['package']
    if package and package.endswith(ARCHIVE_SUFFIXES):
        module.fail_json(msg='%s: an archive is copied by the action plugin '
                         'installapp, which Ansible did not find '
                         '(ANSIBLE_ACTION_PLUGINS)' % package)
    from_package = os.path.basename(os.path.normpath(package)) \
        if package else None
    name = p['name'] or from_package
    if p['state'] == 'present' and p['name'] and p['name'] != from_package:
        module.fail_json(msg='name %s: the installer names the application '
                         'after its package directory, %s' %
                         (p['name'], from_package))
    if not name or name in ('.', '..') or '/' in name:
        module.fail_json(msg='not an application name: %r' % name)
    return name


ARGUMENT_SPEC = dict(
    package=dict(type='str'),
    state=dict(type='str', default='present',
               choices=['present', 'absent', 'rollback']),
    name=dict(type='str'),
    purge=dict(type='bool', default=False),
    dest=dict(type='path', default='/opt/pkg'),
    appctl=dict(type='str', default='appctl'),
    installer=dict(type='str'),
    # Set by the action plugin.
    delta=dict(type='path'),
    delta_data=dict(type='str'),
    delete=dict(type='list', elements='str', default=[]),
)


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        required_one_of=[('package', 'name')],
        required_if=[('state', 'present', ('package',))],
        supports_check_mode=True,
    )
    p = module.params
    name = app_name(module)
    if p['state'] == 'present':
        present(module, name, os.path.normpath(p['package']))
    appctl = p['appctl']
    if '/' not in appctl:
        appctl = module.get_bin_path(appctl, required=True)
    if p['state'] == 'rollback':
        rollback(module, appctl, name)
    absent(module, appctl, name)


if __name__ == '__main__':
    main()
