# The Ansible module's pure parts, from tables: what the action plugin sends
# and deletes for a copy on the managed machine, what its listing command
# tells of such a copy, that its documentation parses and names its
# options, what the module reads from a list file and from the installer's
# output about failed hooks.
import hashlib
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

ANSIBLE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else 'ansible'


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


plugin = load('installapp_action',
              os.path.join(ANSIBLE_DIR, 'action_plugins', 'installapp.py'))
library = load('installapp_library',
               os.path.join(ANSIBLE_DIR, 'library', 'installapp.py'))

DIGEST_A = 'a' * 64
DIGEST_B = 'b' * 64
# What a controller's package holds: entry and (unused here) member.
WANTED = {
    '.': (['d', 0o755, 0, ''], None),
    'installapp': (['f', 0o755, 10, DIGEST_A], None),
    'usr': (['d', 0o755, 0, ''], None),
    'usr/f': (['f', 0o644, 3, DIGEST_A], None),
    'usr/l': (['l', 0o777, 0, 'f'], None),
}
HELD = {rel: list(entry) for rel, (entry, _) in WANTED.items()}


def held(**changes):
    h = {rel: list(entry) for rel, entry in HELD.items()}
    for rel, entry in changes.items():
        rel = rel.replace('__', '/')
        if entry is None:
            del h[rel]
        else:
            h[rel] = entry
    return h


class PlanTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ('the same copy', held(), [], []),
            ('no copy yet', {}, sorted(WANTED), []),
            ('a file with other content',
             held(usr__f=['f', 0o644, 3, DIGEST_B]), ['.', 'usr/f'], []),
            ('a file of another size',
             held(usr__f=['f', 0o644, 4, DIGEST_A]), ['.', 'usr/f'], []),
            ('a file with another mode',
             held(usr__f=['f', 0o600, 3, DIGEST_A]), ['.', 'usr/f'], []),
            ('a file missing', held(usr__f=None), ['.', 'usr/f'], []),
            ('a file the package no longer has',
             held(usr__old=['f', 0o644, 1, DIGEST_B]), [], ['usr/old']),
            ('a link with another text',
             held(usr__l=['l', 0o777, 0, 'g']), ['.', 'usr/l'], []),
            # A link's mode is none of its own.
            ('a link with another mode',
             held(usr__l=['l', 0o755, 0, 'f']), [], []),
            ('a directory where the package has a file',
             held(usr__f=['d', 0o755, 0, '']), ['.', 'usr/f'], ['usr/f']),
            ('the top with another mode',
             held(**{'.': ['d', 0o775, 0, '']}), ['.'], []),
        ]
        for name, have, send, delete in cases:
            with self.subTest(name):
                got_send, got_delete = plugin.plan(WANTED, have)
                self.assertEqual(sorted(got_send), sorted(send))
                self.assertEqual(got_delete, delete)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ListingTest(unittest.TestCase):
    """The listing command run by sh on copies in a directory of root's
    that nobody else may write, as the managed machine runs it."""

    def listing(self, copy):
        out = subprocess.run(['sh', '-c', plugin.LISTING_SCRIPT, 'sh', copy],
                             stdout=subprocess.PIPE, check=True).stdout
        return plugin.parse_listing(out.decode('utf-8', 'surrogateescape'),
                                    copy)

    def setUp(self):
        # Below the working directory: the temporary directory is open to
        # every user.
        self.top = tempfile.mkdtemp(prefix='listing-', dir=os.getcwd())
        self.addCleanup(subprocess.run, ['rm', '-rf', self.top])
        if os.geteuid() != 0 or 'refused' in self.listing(self.top + '/x'):
            self.skipTest('needs root, under directories of root\'s only')

    def make(self, rel, mode, data=None):
        path = os.path.join(self.top, rel)
        if data is None:
            os.mkdir(path)
        else:
            with open(path, 'wb') as f:
                f.write(data)
        os.chmod(path, mode)
        return path

    def test_cases(self):
        copy = self.make('copy', 0o750)
        self.make('copy/f', 0o644, b'ab')
        self.make('copy/odd\nname \\x', 0o600, b'')
        self.make('copy/sub', 0o700)
        os.symlink('../f', os.path.join(copy, 'sub/l'))
        os.mkfifo(os.path.join(copy, 'p'), 0o640)
        os.symlink(copy, os.path.join(self.top, 'link'))
        self.make('open', 0o777)
        self.make('theirs', 0o755)
        os.chown(os.path.join(self.top, 'theirs'), 4321, 4321)
        cases = [
            ('a copy, each kind of entry', 'copy', {'entries': {
                '.': ['d', 0o750, 0, ''],
                'f': ['f', 0o644, 2, sha256(b'ab')],
                'odd\nname \\x': ['f', 0o600, 0, sha256(b'')],
                'sub': ['d', 0o700, 0, ''],
                'sub/l': ['l', 0o777, 0, '../f'],
                'p': ['o', 0o640, 0, '']}}),
            ('no copy yet', 'none', {'entries': {}}),
            ('a file, no copy', 'copy/f', {'entries': {}}),
            ('the copy is a link', 'link',
             {'refused': '%s/link is a symbolic link'}),
            ('in a directory every user may write', 'open/copy',
             {'refused': 'refusing to update %s/open/copy: another user '
                         'may change %s/open'}),
            ('below it, in a directory not there yet', 'open/new/copy',
             {'refused': 'refusing to update %s/open/new/copy: another '
                         'user may change %s/open'}),
            ("in another user's directory", 'theirs/copy',
             {'refused': 'refusing to update %s/theirs/copy: another user '
                         'may change %s/theirs'}),
        ]
        for name, rel, want in cases:
            with self.subTest(name):
                if 'refused' in want:
                    want = {'refused': want['refused'].replace('%s',
                                                               self.top)}
                self.assertEqual(self.listing(os.path.join(self.top, rel)),
                                 want)


class DocumentationTest(unittest.TestCase):
    """What ansible-doc reads beside the module documents its options as
    the module takes them."""

    def test_options(self):
        from ansible.parsing.plugin_docs import read_docstring_from_yaml_file
        docs = read_docstring_from_yaml_file(
            os.path.join(ANSIBLE_DIR, 'library', 'installapp.yml'),
            ignore_errors=False)
        options = docs['doc']['options']
        self.assertEqual(sorted(options), sorted(library.ARGUMENT_SPEC))
        for name, spec in library.ARGUMENT_SPEC.items():
            with self.subTest(name):
                self.assertEqual(options[name]['type'], spec['type'])
                self.assertEqual(options[name].get('default'),
                                 spec.get('default'))
                self.assertEqual(options[name].get('choices'),
                                 spec.get('choices'))
        self.assertIn('installapp:', docs['plainexamples'])
        self.assertIn('transfer', docs['returndocs'])


class HookErrorsTest(unittest.TestCase):
    def test_cases(self):
        ok = ['[OK] exec /p/install.sh', ' Output:', 'hi', '']
        failed = ['[OK] exec /p/makeinstall', ' Output:', '',
                  '[Error] exec /p/makeinstall: exit status 2',
                  'no disk', 'really']
        cases = [
            ('a hook that succeeds', ok + ['install complete!!!'], {}),
            ('the second hook fails, its standard error follows',
             ok + failed + ['{"now":3} ', 'install complete!!!'],
             {'/p/makeinstall': 'no disk\nreally'}),
            ('a failed hook that wrote nothing on standard error',
             ['[Error] exec /p/install.sh: killed by signal 9',
              '[OK] exec /p/makeinstall'], {'/p/install.sh': ''}),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                self.assertEqual(library.hook_errors(lines), want)


class ListLinesTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ('CRLF ends', b'a\r\nb\r\n', ['a', 'b']),
            ('a last line without a newline', b'a\nb', ['a', 'b']),
            ('a carriage return inside a line stays', b'a\rb\n', ['a\rb']),
            ('a line longer than 4096 bytes is left out',
             b'x' * 4097 + b'\nshort\n', ['short']),
            ('empty', b'', []),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'remove_list')
            for name, data, want in cases:
                with self.subTest(name):
                    with open(path, 'wb') as f:
                        f.write(data)
                    self.assertEqual(
                        library.list_lines({'remove_list': path},
                                           'remove_list'), want)


class VersionDifferenceTest(unittest.TestCase):
    """A version the package declares that the last run did not record is a
    difference, though every file matches."""
    def test_cases(self):
        sealed = b'installapp package manifest 1\napp demo\nversion 2.1\n'
        header = 'installapp-manifest\t2\t1\t1\tdemo'
        cases = [
            ('same version', sealed, header + '\t2.1\n', []),
            ('newer package', sealed, header + '\t2.0\n',
             ['demo: 2.0 -> 2.1']),
            ('recorded none, five fields', sealed, header + '\n',
             ['demo: - -> 2.1']),
            ('recorded none', sealed, header + '\t-\n', ['demo: - -> 2.1']),
            ('unsealed over a sealed run', None, header + '\t2.1\n',
             ['demo: 2.1 -> -']),
            ('unsealed, none recorded', None, header + '\t-\n', []),
            ('a manifest cut short', b'installapp package manifest 1\n',
             header + '\t-\n', []),
            ('not installed yet', sealed, None, ['demo: - -> 2.1']),
        ]
        saved = library.STATE_DIR
        with tempfile.TemporaryDirectory() as d:
            library.STATE_DIR = d
            try:
                for name, package, installed, want in cases:
                    with self.subTest(name):
                        tree = {}
                        pm = os.path.join(d, 'package_manifest')
                        if os.path.exists(pm):
                            os.unlink(pm)
                        if package is not None:
                            with open(pm, 'wb') as f:
                                f.write(package)
                            tree['package_manifest'] = pm
                        mp = library.manifest_path('demo')
                        if os.path.exists(mp):
                            os.unlink(mp)
                        if installed is not None:
                            with open(mp, 'w') as f:
                                f.write(installed)
                        got = library.version_difference('demo', tree)
                        self.assertEqual([path for _, path, _ in got], want)
            finally:
                library.STATE_DIR = saved


if __name__ == '__main__':
    unittest.main()
