-- A "?" is PostgreSQL's operator: jsonb's ?, ?| and ?&, the geometric ?| and ?-.
CREATE TABLE ops_t (id int, doc jsonb, seg lseg);
INSERT INTO ops_t VALUES (1, '{"a": 1, "b": 2}', '[(0,0),(0,1)]'), (2, '{"c": 3}', '[(0,0),(1,0)]');
CREATE TABLE ops_hits AS
  SELECT id, doc ? 'a' AS has_a, doc ?| array['b', 'c'] AS some, doc ?& array['a', 'b'] AS every,
         ?| seg AS vertical, ?- seg AS horizontal
    FROM ops_t;
CREATE INDEX ops_doc_keys ON ops_t ((doc ? 'a'));
CREATE VIEW ops_view AS SELECT id FROM ops_t WHERE doc ? 'c';
ALTER TABLE ops_t ADD CONSTRAINT ops_has_key CHECK (doc ?| array['a', 'c']);
INSERT INTO ops_t VALUES (3, '{"z": 0}', NULL);
CREATE TABLE ops_text AS SELECT ':name' AS s, (ARRAY[1, 2, 3])[1:2] AS slice, '?' AS q;
