# Sourced by the dbxsql checks: dbxsql is the tool given as $1, conn the
# options that reach the test cluster as the trusted role, which psql
# reaches too (PG* variables); fail ends the check.
dbxsql=$1
: "${KW_PGHOST:?needs the test cluster}" "${KW_PGPORT:?needs the test cluster}"
conn=("HostName=$KW_PGHOST:$KW_PGPORT" Database=kwtest User_Name=kw_trust)
export PGHOST=$KW_PGHOST PGPORT=$KW_PGPORT PGUSER=kw_trust PGDATABASE=kwtest
fail() { echo "FAIL: $*" >&2; exit 1; }
