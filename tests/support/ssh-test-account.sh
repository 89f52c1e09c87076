#!/bin/sh
# Creates (once per machine) the account that tests log in to on the loopback SSH servers, and
# prints it as "user=", "home=" and "password=" lines. The password is random per machine and kept
# in a root-only file; an exclusive lock keeps parallel test processes from racing.
#   ssh-test-account.sh               print the account
#   ssh-test-account.sh authorize KEY append a public-key line to the account's authorized_keys
set -eu

user=${TARNWELL_SSH_TEST_USER:-tarnwelltest}
state=/var/lib/tarnwell-test
secret=$state/$user.password

if [ "$(id -u)" != 0 ]; then
    echo "ssh-test-account: the test account needs root" >&2
    exit 2
fi

umask 077
mkdir -p "$state"
chmod 0700 "$state"
exec 9>"$state/account.lock"
flock -w 60 9 || { echo "ssh-test-account: lock busy" >&2; exit 3; }

if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/sh "$user"
    rm -f "$secret"
fi
if [ ! -s "$secret" ]; then
    password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s:%s\n' "$user" "$password" | chpasswd
    printf '%s\n' "$password" >"$secret"
    chmod 0600 "$secret"
fi
password=$(cat "$secret")
home=$(getent passwd "$user" | cut -d: -f6)
group=$(id -gn "$user")

if [ ! -d "$home/.ssh" ]; then
    mkdir -p "$home/.ssh"
    chown "$user:$group" "$home" "$home/.ssh"
    chmod 0700 "$home/.ssh"
fi

if [ "${1:-}" = authorize ]; then
    keys=$home/.ssh/authorized_keys
    touch "$keys"
    grep -qxF -- "$2" "$keys" || printf '%s\n' "$2" >>"$keys"
    chown "$user:$group" "$keys"
    chmod 0600 "$keys"
    exit 0
fi

printf 'user=%s\nhome=%s\npassword=%s\n' "$user" "$home" "$password"
