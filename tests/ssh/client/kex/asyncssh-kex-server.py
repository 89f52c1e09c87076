"""An SSH server that offers one key exchange (the RSA ones among them), for the client's tests.

Usage: asyncssh-kex-server.py <kex> ; reads the user name and password to accept from the
environment (TW_USER, TW_PASSWORD), prints "port <n>" once listening, serves until killed.
"""
import asyncio
import os
import sys

import asyncssh


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == os.environ['TW_USER'] and password == os.environ['TW_PASSWORD']


async def main(kex):
    if os.environ.get('TW_DEBUG', ''):
        import logging
        logging.basicConfig(level=logging.DEBUG)
        asyncssh.set_debug_level(2)
    key = asyncssh.generate_private_key('ssh-ed25519')
    server = await asyncssh.create_server(Server, '127.0.0.1', 0, server_host_keys=[key],
                                          kex_algs=[kex])
    port = server.sockets[0].getsockname()[1]
    print('port', port, flush=True)
    await asyncio.Event().wait()


asyncio.run(main(sys.argv[1]))
