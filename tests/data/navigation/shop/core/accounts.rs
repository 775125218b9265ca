pub const USER: &str = "user";

pub struct UserService {}

pub fn user() -> &'static str {
    USER
}

#[allow(non_snake_case)]
pub fn getUser() -> UserService {
    UserService {}
}
