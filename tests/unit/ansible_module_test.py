# The Ansible module's pure parts, from tables: what the action plugin sends
# and deletes for a copy on the managed machine, what the module reads from
# a list file and from the installer's output about failed hooks.
import importlib.util
import os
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


if __name__ == '__main__':
    unittest.main()
