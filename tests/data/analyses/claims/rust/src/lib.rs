use std::fmt;

pub struct Flight {
    n: u32,
}

impl Flight {
    fn complete_inflight(&mut self) -> u32 {
        self.n
    }

    pub fn run(&mut self) -> u32 {
        self.complete_inflight()
    }
}

impl fmt::Display for Flight {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {
        write!(f, "{}", self.n)
    }
}

fn dead_fn() -> u32 {
    0
}
