#!/usr/bin/python3
# Installs, checks or removes one application with installapp and appctl on
# the managed machine, and tells Ansible whether anything changed.

DOCUMENTATION = r'''
---
module: installapp
short_description: Install, check or remove an application package with installapp
description:
  - Runs the installer that lies at the top of an application's package
    directory (C(PACKAGE/installapp)) and reports whether it changed the
    system, or removes the application again with C(appctl remove).
  - The package is a directory on the managed machine, or a tar archive on
    the controller that holds the package directory at its top; the archive
    is copied over and unpacked to I(dest)/NAME, replacing what an earlier
    archive left there.
  - The task is changed only when the run installed a file, made a link
    anew with a different text or removed a path of the remove list; a
    second run of the same package is not changed. A run that stopped
    (exit status 1) or finished with failures (exit status 3) fails the
    task with the progress file's error.
  - In check mode nothing changes. For I(state=present), C(appctl verify)
    compares the package with the installed files, and the links and the
    remove list are compared with the system; for I(state=absent),
    C(appctl remove --dry-run) tells what would go.
options:
  package:
    description:
      - The package directory on the managed machine (its last element is
        the application's name), or the path on the controller of a tar
        archive (.tar, .tar.gz, .tgz, .tar.bz2, .tar.xz) whose one top
        directory is the package directory.
    type: str
    required: true
  state:
    description:
      - C(present) runs the installer; C(absent) removes what the
        application's install record names with C(appctl remove), which
        keeps the files changed by hand since and the configuration.
    type: str
    choices: [present, absent]
    default: present
  name:
    description:
      - For I(state=absent), the application's name; by default, as for
        I(state=present), the package directory's name.
    type: str
  dest:
    description:
      - Where an archive's package directory is unpacked.
    type: path
    default: /opt/pkg
  appctl:
    description:
      - appctl on the managed machine, a path or a name looked up on PATH.
    type: str
    default: appctl
  remote_archive:
    description:
      - Set by the module's action plugin, not by a task - the copy of the
        controller's archive on the managed machine.
    type: path
notes:
  - Runs as root on the managed machine (become), as the installer does.
  - Supports check mode.
requirements:
  - installapp at the top of the package, appctl on the managed machine.
author:
  - installapp maintainers
'''

EXAMPLES = r'''
- name: Install demo from its package directory
  installapp:
    package: /opt/pkg/demo

- name: Install tool from an archive on the controller
  installapp:
    package: files/tool.tar.gz
    dest: /opt/pkg

- name: Remove demo again
  installapp:
    package: /opt/pkg/demo
    state: absent
'''

RETURN = r'''
rc:
  description: The exit status of the installer, or of appctl remove.
  returned: unless state=present in check mode
  type: int
verify_rc:
  description: The exit status of appctl verify (1 when anything differs).
  returned: state=present in check mode
  type: int
package_dir:
  description: The package directory the installer ran in.
  returned: always
  type: str
installed:
  description: The system paths whose files the run copied.
  returned: state=present
  type: list
  elements: str
linked:
  description: The links that the run made with a different text.
  returned: state=present
  type: list
  elements: str
removed:
  description: The paths the run removed (remove list, or appctl remove).
  returned: always
  type: list
  elements: str
differences:
  description: In check mode, what would change, as "WHAT<TAB>PATH" lines.
  returned: check mode
  type: list
  elements: str
now:
  description: The package files handled, from the final progress document.
  returned: state=present and not check mode
  type: int
total:
  description: The package's file count, from the final progress document.
  returned: state=present and not check mode
  type: int
failures:
  description: The number of failures the run counted.
  returned: state=present and not check mode
  type: int
error:
  description: The final progress document's error, empty when none.
  returned: state=present and not check mode
  type: str
stdout_lines:
  description: What the installer, or appctl, printed.
  returned: always
  type: list
  elements: str
'''

import json
import os
import re
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

RECORD_DIR = '/usr/local/uninstall'
PROGRESS_DIR = '/tmp/databack'
ARCHIVE_SUFFIXES = ('.tar', '.tar.gz', '.tgz', '.tar.bz2', '.tar.xz')


def unpack(module, archive, dest):
    """Unpacks archive below dest; gives the temporary directory and the
    package directory inside it."""
    os.makedirs(dest, mode=0o755, exist_ok=True)
    work = tempfile.mkdtemp(prefix='.installapp-', dir=dest)
    # --no-same-owner: the archive's owners are users of the controller, who
    # must not own what root runs here.
    rc, out, err = module.run_command(
        ['tar', '-xf', archive, '-C', work, '--no-same-owner'])
    if rc != 0:
        shutil.rmtree(work, ignore_errors=True)
        module.fail_json(msg='unpacking %s failed: %s' % (archive, err.strip()))
    top = os.listdir(work)
    if len(top) != 1 or not os.path.isdir(os.path.join(work, top[0])) or \
            os.path.islink(os.path.join(work, top[0])):
        shutil.rmtree(work, ignore_errors=True)
        module.fail_json(msg='%s must hold one package directory at its top, '
                         'not %s' % (archive, sorted(top)))
    return work, os.path.join(work, top[0])


def put_in_place(work, unpacked, dest):
    """Replaces dest/NAME with the unpacked package directory."""
    target = os.path.join(dest, os.path.basename(unpacked))
    old = None
    if os.path.lexists(target):
        old = os.path.join(work, '.old')
        os.rename(target, old)
    os.rename(unpacked, target)
    shutil.rmtree(work, ignore_errors=True)
    return target


def package_links(package_dir):
    """The links below the package's top level: system path -> link text."""
    links = {}
    for root, dirs, files in os.walk(package_dir):
        # Links at the top level are installed too; its files are not, and
        # are no links.
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                system = '/' + os.path.relpath(path, package_dir)
                links[system] = os.readlink(path)
    return links


def link_text(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def remove_entries(package_dir):
    """The remove list's entries, as the installer reads them: every line
    that is not empty, untrimmed, taken against "/"."""
    path = os.path.join(package_dir, 'remove_list')
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except FileNotFoundError:
        return []
    entries = []
    for line in data.split(b'\n'):
        if line.endswith(b'\r'):
            line = line[:-1]
        if line:
            entries.append(os.path.join('/', os.fsdecode(line)))
    return entries


def present_check(module, appctl, name, package_dir):
    differences = []
    if not os.path.exists(os.path.join(RECORD_DIR, name)):
        differences.append('not installed\t%s' % name)
        return differences, 0, []
    rc, out, err = module.run_command([appctl, 'verify', name, package_dir])
    lines = out.splitlines()
    if rc not in (0, 1) or (rc == 1 and not lines):
        module.fail_json(msg='appctl verify: %s' % err.strip(), rc=rc,
                         stdout_lines=lines)
    # The installer copies a file whose content differs or that is missing;
    # one whose permission bits alone differ is left as it is.
    differences += [l for l in lines
                    if l.startswith(('content\t', 'missing\t'))]
    for system, text in sorted(package_links(package_dir).items()):
        if link_text(system) != text:
            differences.append('link\t%s' % system)
    for entry in remove_entries(package_dir):
        if os.path.lexists(entry):
            differences.append('remove\t%s' % entry)
    return differences, rc, lines


def progress_file(name):
    return os.path.join(PROGRESS_DIR, 'json-' + name)


def file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns)


def final_document(name, before):
    """The run's last progress document; nothing when the run left the file
    as it was (it stopped before it held the lock)."""
    path = progress_file(name)
    if file_identity(path) == before:
        return {}
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def run_installer(module, name, package_dir):
    links_before = {s: (t, link_text(s))
                    for s, t in package_links(package_dir).items()}
    removable = [e for e in remove_entries(package_dir) if os.path.lexists(e)]
    progress_before = file_identity(progress_file(name))
    rc, out, err = module.run_command(
        [os.path.join(package_dir, 'installapp')], cwd='/')
    lines = out.splitlines()
    installed = [l.rsplit(' to ', 1)[1] for l in lines
                 if l.startswith('[OK]: safe copy ') and ' to ' in l]
    linked = sorted(s for s, (text, before) in links_before.items()
                    if before != text and
                    '[OK] linked %s -> %s' % (text, s) in lines)
    removed = [e for e in removable if not os.path.lexists(e)]
    doc = final_document(name, progress_before)
    error = doc.get('error', '')
    failures = 0
    match = re.match(r'(\d+) failures?;', error)
    if match:
        failures = int(match.group(1))
    result = dict(rc=rc, package_dir=package_dir, installed=installed,
                  linked=linked, removed=removed, now=doc.get('now'),
                  total=doc.get('total'), failures=failures, error=error,
                  stdout_lines=lines, stderr=err)
    changed = bool(installed or linked or removed)
    if rc in (1, 3):
        module.fail_json(msg=error or err.strip() or 'installapp exited %d' % rc,
                         changed=changed, **result)
    if rc != 0:
        module.fail_json(msg='installapp exited %d: %s' % (rc, err.strip()),
                         changed=changed, **result)
    module.exit_json(changed=changed, **result)


def absent(module, appctl, name, package_dir):
    if not os.path.exists(os.path.join(RECORD_DIR, name)):
        module.exit_json(changed=False, rc=0, package_dir=package_dir,
                         removed=[], stdout_lines=[],
                         msg='%s is not installed' % name)
    args = [appctl, 'remove', name]
    if module.check_mode:
        args.append('--dry-run')
    rc, out, err = module.run_command(args)
    lines = out.splitlines()
    removed = [l.split('\t', 1)[1] for l in lines if l.startswith('removed\t')]
    result = dict(rc=rc, package_dir=package_dir, removed=removed,
                  stdout_lines=lines, stderr=err)
    if rc != 0:
        module.fail_json(msg='appctl remove %s: %s' % (name, err.strip()),
                         changed=bool(removed) and not module.check_mode,
                         **result)
    module.exit_json(changed=bool(removed), **result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type='str', required=True),
            state=dict(type='str', default='present',
                       choices=['present', 'absent']),
            name=dict(type='str'),
            dest=dict(type='path', default='/opt/pkg'),
            appctl=dict(type='str', default='appctl'),
            # The copy of a controller's archive, set by the action plugin.
            remote_archive=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    appctl = p['appctl']
    if '/' not in appctl:
        appctl = module.get_bin_path(appctl, required=True)

    work = None
    package_dir = os.path.normpath(p['package'])
    if p['remote_archive']:
        work, package_dir = unpack(module, p['remote_archive'], p['dest'])
    elif package_dir.endswith(ARCHIVE_SUFFIXES):
        module.fail_json(msg='%s: an archive is copied by the action plugin '
                         'installapp, which Ansible did not find '
                         '(ANSIBLE_ACTION_PLUGINS)' % p['package'])
    # The installer names the application after its package directory.
    name = os.path.basename(package_dir)
    if p['state'] == 'absent' and p['name']:
        name = p['name']

    if p['state'] == 'absent':
        if work:
            shutil.rmtree(work, ignore_errors=True)
        absent(module, appctl, name, package_dir)

    if module.check_mode:
        differences, rc, lines = present_check(module, appctl, name,
                                               package_dir)
        if work:
            shutil.rmtree(work, ignore_errors=True)
        # Not "rc": Ansible takes a non-zero rc for a failed task.
        module.exit_json(changed=bool(differences), differences=differences,
                         verify_rc=rc, package_dir=package_dir, removed=[],
                         stdout_lines=lines)

    if work:
        package_dir = put_in_place(work, package_dir, p['dest'])
    run_installer(module, name, package_dir)


if __name__ == '__main__':
    main()
