#!/bin/sh
# Rebuilds the template database from its schema.
set -eu
cd "$(dirname "$0")"
rm -f zevaviv.db3.new
sqlite3 zevaviv.db3.new < zevaviv.sql
mv zevaviv.db3.new zevaviv.db3
chmod 0644 zevaviv.db3
