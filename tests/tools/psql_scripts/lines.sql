-- A failing statement is named by the line it ends on.
CREATE TABLE lines_t (id int PRIMARY KEY);
INSERT INTO lines_t
  VALUES (1);
INSERT INTO lines_t
  VALUES (1)
;
SELECT 1
  / 0 AS fails; SELECT 'after' AS fine;
INSERT INTO lines_t VALUES ('not a number'
  );
SELECT $$ a
dollar
quote $$::int;
INSERT INTO lines_t VALUES (2);
SELECT 1/0 -- at the end of the script, with lines after it


