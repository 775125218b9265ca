import { Repo } from './repo';

/** A user record. */
export interface User {
  id: number;
  name: string;
}

export type UserId = number;

enum Role {
  Admin,
  Guest,
}

/**
 * Base of all services.
 */
export abstract class BaseService<T> implements Disposable {
  abstract dispose(): void;
}

export class UserService extends BaseService<User> implements Loader, Saver {
  private cache: Map<UserId, User> = new Map();

  constructor(private repo: Repo) {
    super();
  }

  async find(id: UserId): Promise<User | undefined> {
    if (this.cache.has(id)) {
      return this.cache.get(id);
    }
    const user = await this.repo.load(id);
    return user;
  }

  dispose(): void {}
}

function internal(): string {
  return 'x';
}

module Legacy {
  export function old() {}
  function hidden() {}
}
