pub struct Counter {
    n: u32,
}

impl Counter {
    fn bump(&mut self) {
        self.n += 1;
    }

    pub fn run(&mut self) {
        self.bump();
        helper();
        crate::api();
    }
}

fn helper() {}

pub fn api() {}
