-- A workload for the SQLite shell built through the preprocessor under test: tables,
-- indexes and a write-ahead log on disk, joins, aggregates, window functions, common
-- table expressions, text and date functions, JSON, full-text search, an R-tree, math,
-- transactions and conflicts. Its output must be the reference build's, byte for byte.
.bail on
.headers on
.mode list
PRAGMA journal_mode=WAL;
PRAGMA page_size=1024;

CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, grp INTEGER, price REAL, note BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO item SELECT i, printf('item-%05d', i), i % 37, (i * 7919 % 10007) / 100.0,
       zeroblob(i % 17) FROM n;
CREATE INDEX item_grp ON item(grp, price DESC);
CREATE TABLE grp(id INTEGER PRIMARY KEY, label TEXT UNIQUE);
INSERT INTO grp SELECT DISTINCT grp, 'group ' || char(65 + grp % 26) || grp FROM item;

SELECT count(*), sum(price), min(name), max(name), total(length(note)) FROM item;
SELECT g.label, count(*) AS n, round(avg(i.price), 3) AS mean, max(i.price) AS top
  FROM item i JOIN grp g ON g.id = i.grp GROUP BY g.id HAVING n > 500 ORDER BY mean DESC LIMIT 8;
SELECT grp, name, price, rank() OVER (PARTITION BY grp ORDER BY price DESC) AS r,
       sum(price) OVER (PARTITION BY grp ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS s3
  FROM item WHERE grp IN (3, 5) AND id < 400 ORDER BY grp, r LIMIT 12;
SELECT id, name FROM item WHERE name GLOB '*-1234?' OR name LIKE '%9999' ORDER BY id;
EXPLAIN QUERY PLAN SELECT * FROM item WHERE grp = 4 ORDER BY price DESC;

-- Updates and deletes in a transaction, one rolled back to a savepoint.
BEGIN;
UPDATE item SET price = price * 1.5 WHERE grp = 0;
SAVEPOINT half;
DELETE FROM item WHERE id % 3 = 0;
SELECT count(*) FROM item;
ROLLBACK TO half;
DELETE FROM item WHERE id % 1000 = 1;
COMMIT;
SELECT count(*), round(sum(price), 2) FROM item;
PRAGMA integrity_check;

-- Text, numbers and dates.
SELECT upper('abc'), lower('ÄÖÜ'), length('naïve'), hex('kiv'), quote('it''s'), substr('preprocessor', 4, 7),
       replace('a-b-c', '-', '+'), trim('  x  '), instr('haystack', 'st'), unicode('€'), char(9731);
SELECT 7 / 2, 7 % 3, 7.0 / 2, -7 / 2, 1 << 62, 9223372036854775807 + 0, cast('12abc' AS INTEGER),
       typeof(1e308 * 10), abs(-9223372036854775807), round(2.5), round(-2.5), 0.1 + 0.2;
SELECT printf('%08.3f|%-6s|%x|%e|%c|%q', 3.14159, 'ab', 255, 12345.678, 'z', 'o''k');
SELECT date('2024-02-28', '+1 day'), date('2023-02-28', '+1 day'), strftime('%j %W %w', '2024-12-31'),
       julianday('2000-01-01 12:00:00'), datetime(1700000000, 'unixepoch'), time('12:34:56', '+90 minutes');
SELECT sqrt(2), pow(2, 10), ln(exp(1)), degrees(pi()), floor(-1.5), ceil(-1.5), log10(1000), atan2(1, 1);

-- JSON.
SELECT json_object('a', 1, 'b', json_array(1, 2, 'x'), 'c', json('{"d":null}'));
SELECT key, value, type FROM json_each('{"x":[1,2,{"y":3}],"z":"t"}');
SELECT json_extract('{"a":{"b":[10,20,30]}}', '$.a.b[2]'), json_valid('{bad'), json_group_array(id)
  FROM (SELECT id FROM item WHERE id < 8);

-- Full-text search and an R-tree.
CREATE VIRTUAL TABLE doc USING fts5(title, body);
INSERT INTO doc VALUES ('macros', 'a macro name painted blue is never expanded again'),
                       ('tokens', 'preprocessing tokens are numbers names and punctuators'),
                       ('headers', 'system headers are searched after the quoted directories');
SELECT title, snippet(doc, 1, '[', ']', '...', 4) FROM doc WHERE doc MATCH 'names OR headers' ORDER BY rank;
CREATE VIRTUAL TABLE box USING rtree(id, x0, x1, y0, y1);
INSERT INTO box SELECT id, id % 100, id % 100 + 5, id / 100, id / 100 + 3 FROM item WHERE id <= 3000;
SELECT count(*) FROM box WHERE x0 <= 50 AND x1 >= 48 AND y0 <= 10 AND y1 >= 9;

-- A view, a trigger, a recursive query and a conflict.
CREATE VIEW cheap AS SELECT * FROM item WHERE price < 1;
CREATE TABLE log(what TEXT);
CREATE TRIGGER item_gone AFTER DELETE ON item BEGIN INSERT INTO log VALUES ('gone ' || old.name); END;
DELETE FROM item WHERE id IN (SELECT id FROM cheap ORDER BY id LIMIT 3);
SELECT * FROM log;
WITH RECURSIVE fib(a, b, k) AS (SELECT 0, 1, 0 UNION ALL SELECT b, a + b, k + 1 FROM fib WHERE k < 90)
SELECT k, a FROM fib WHERE k % 15 = 0;
INSERT OR IGNORE INTO grp VALUES (1, 'duplicate');
SELECT 'after the conflict', changes(), count(*) FROM grp;
.mode box
SELECT id, name, price FROM item ORDER BY price DESC, id LIMIT 4;
.mode csv
SELECT * FROM grp ORDER BY id LIMIT 3;
PRAGMA wal_checkpoint(TRUNCATE);
VACUUM;
PRAGMA integrity_check;
SELECT count(*) FROM item;
