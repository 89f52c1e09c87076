#!/bin/sh
# Writes the encrypted seeds of the key-file fuzz corpus (passphrase "secret", the one the
# target tries; bcrypt with one round so that every run stays fast). Usage: make-seeds.sh DIR
set -e
out=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
ssh-keygen -q -t ed25519 -N secret -a 1 -Z aes256-ctr -C seed -f ed-aes
ssh-keygen -q -t ecdsa -b 256 -N secret -a 1 -Z chacha20-poly1305@openssh.com -C seed -f ec-chacha
ssh-keygen -q -t rsa -b 1024 -N secret -a 1 -Z aes128-gcm@openssh.com -C seed -f rsa-gcm
openssl ecparam -name prime256v1 -genkey -noout -out ec.pem
openssl ec -in ec.pem -des3 -passout pass:secret -out ec-des3.pem 2>/dev/null
openssl dsaparam -genkey -noout -out d.pem 1024 2>/dev/null
openssl dsa -in d.pem -out dsa.pem 2>/dev/null
cp ed-aes "$out/openssh-ed25519-aes256-ctr"
cp ec-chacha "$out/openssh-ecdsa-chacha20-poly1305"
cp rsa-gcm "$out/openssh-rsa-aes128-gcm"
cp ec-des3.pem "$out/ec-des3.pem"
cp dsa.pem "$out/dsa.pem"
