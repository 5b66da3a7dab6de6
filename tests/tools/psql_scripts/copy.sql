-- The data of COPY FROM STDIN, up to "\.", is no SQL (here it loads a
-- temporary table, which no dump shows).
CREATE TABLE copy_keep (id int);
CREATE TEMP TABLE copy_in (line text);
COPY copy_in FROM stdin; INSERT INTO copy_keep VALUES (1);
INSERT INTO copy_keep VALUES (99);
\echo not a command here
\.
INSERT INTO copy_keep VALUES (2);
COPY copy_in (line) FROM STDIN WITH (FORMAT csv)
;
"INSERT INTO copy_keep VALUES (98);"
\.
INSERT INTO copy_keep VALUES (3);
