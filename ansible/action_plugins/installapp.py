# The controller's side of the installapp module: a package given as a tar
# archive on the controller is copied to the managed machine first, and the
# module unpacks it there.
from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

ARCHIVE_SUFFIXES = ('.tar', '.tar.gz', '.tgz', '.tar.bz2', '.tar.xz')


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = self._task.args.copy()
        package = args.get('package')
        if not isinstance(package, str) or \
                not package.endswith(ARCHIVE_SUFFIXES):
            result.update(self._execute_module(
                module_name='installapp', module_args=args,
                task_vars=task_vars))
            return result
        try:
            source = self._find_needle('files', package)
        except Exception as e:
            raise AnsibleActionFail('archive %s not found on the controller: '
                                    '%s' % (package, e))
        remote = self._connection._shell.join_path(
            self._connection._shell.tmpdir, 'package.tar')
        self._transfer_file(source, remote)
        self._fixup_perms2((self._connection._shell.tmpdir, remote))
        args['remote_archive'] = remote
        result.update(self._execute_module(
            module_name='installapp', module_args=args, task_vars=task_vars))
        self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
