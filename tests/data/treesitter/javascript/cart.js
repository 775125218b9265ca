import { formatPrice } from './format';
import api from './api';

/**
 * A shopping cart.
 *
 * @param {string} owner the owner
 */
export class Cart {
  #count = 0;

  constructor(owner) {
    this.owner = owner;
    this.items = [];
  }

  // Adds an item.
  add(item) {
    this.items.push(item);
    this.#count += 1;
    return this.save();
  }

  total() {
    return this.items.reduce((sum, it) => sum + it.price, 0);
  }
}

/* plain block comment */
function helper(x) {
  if (!x) {
    throw new Error('missing');
  }
  return api.save(x).then(done);
}

/** Loads the cart. */


// loader
export async function load(id) {
  const data = await api.fetch(id);
  return a.b.c(data, config.timeout);
}

const double = x => x * 2;
const settings = { retries: 3, mode: 'fast' };
module.exports = { helper };
