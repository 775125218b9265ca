//! A tiny cache.
use std::collections::HashMap;
use log;

/// Maximum number of entries.
pub const MAX: usize = 64;
static COUNTER: u32 = 0;

/// A cache entry.
//  (plain note)
#[derive(Debug)]
pub struct Entry<T> {
    pub key: String,
    value: T,
}

/**
 * Values kept by key.
 */
pub(crate) struct Cache {
    map: HashMap<String, Entry<Vec<u8>>>,
}

pub trait Store {
    fn get(&self, key: &str) -> Option<&Entry<Vec<u8>>>;
}

impl Cache {
    /// Makes an empty cache.
    /// Second line.
    pub fn new() -> Self {
        Cache { map: HashMap::new() }
    }

    //! Inner doc.
    fn evict(&mut self) {
        if self.map.len() > MAX {
            self.map.clear();
        }
        println!("evicted");
        helper(1);
    }
}

impl Store for Cache {
    fn get(&self, key: &str) -> Option<&Entry<Vec<u8>>> {
        self.map.get(key)
    }
}

mod tests {}

type Alias = Vec<Entry<u8>>;

pub enum Shape { Circle, Square }
