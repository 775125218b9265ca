-- Users of the shop.
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS public.orders (id INT, user_id INT);

CREATE VIEW active_users AS SELECT * FROM users WHERE id > 0;

CREATE INDEX idx_users_email ON users (email);

CREATE FUNCTION add_one(a integer) RETURNS integer AS 'select $1 + 1;' LANGUAGE SQL;

CREATE TRIGGER audit_users AFTER INSERT ON users FOR EACH ROW EXECUTE FUNCTION add_one();

CREATE TABLE users (id INT);

SELECT count(*) FROM users;
