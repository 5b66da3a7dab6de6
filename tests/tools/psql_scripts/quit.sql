-- \q ends the script after the statement before it.
CREATE TABLE quit_t (id int);
INSERT INTO quit_t VALUES (1);
INSERT INTO quit_t VALUES (2) \q
INSERT INTO quit_t VALUES (3);
