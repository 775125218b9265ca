<?php

namespace App\Repository;

use App\Model\User;

require_once 'bootstrap.php';
include __DIR__ . '/helpers.php';

/**
 * Stores users.
 */
class UserRepository implements RepositoryInterface
{
    private $db;
    protected static $instances = 0;
    public const TABLE = 'users';

    /** Finds one user. */
    public function find(int $id): ?User
    {
        $row = $this->db->fetch(self::TABLE, $id);
        if (!$row) {
            return null;
        }
        return User::fromRow($row);
    }

    function count()
    {
        return $this->repo->save(count($this->items));
    }

    private function hydrate(array $row)
    {
        return new User($row);
    }

    protected function log($msg) {}
}

interface RepositoryInterface
{
    public function find(int $id): ?User;
}

trait Cacheable
{
    private function cacheKey() { return static::class; }
}

enum Status: string
{
    case Active = 'active';
}

/** Formats a name. */
function format_name($user)
{
    return strtoupper($user->name);
}
