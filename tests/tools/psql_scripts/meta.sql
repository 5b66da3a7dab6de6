-- psql's meta-commands around statements: none is sent as SQL, and the
-- statement around one goes on after it.
CREATE TABLE meta_t (id int, note text);
\set x 1
INSERT INTO meta_t VALUES (1, 'after \set');
\echo hi
INSERT INTO meta_t VALUES (2, 'after \echo');
SELECT 3 AS y \gset
INSERT INTO meta_t VALUES (3, 'after \gset');
INSERT INTO meta_t \echo inside a statement
  VALUES (4, 'around \echo');
\pset null '(null)' \\ INSERT INTO meta_t VALUES (5, 'after \\');
INSERT INTO meta_t VALUES (6, 'a') \; INSERT INTO meta_t VALUES (7, 'b');
INSERT INTO meta_t VALUES (8, 'sent by \g') \g
INSERT INTO meta_t VALUES (9, 'only described') \gdesc
SELECT 'x\echo' AS s, $$\echo$$ AS d, "E\q" FROM (SELECT 1 AS "E\q") q; -- \echo in a comment
/* \echo in a block comment */ INSERT INTO meta_t VALUES (10, E'\\echo');
\set a 1 \set b 2\unset a
INSERT INTO meta_t VALUES (11, 'last')
