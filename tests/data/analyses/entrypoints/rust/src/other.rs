pub struct Local;

impl std::fmt::Debug for crate::lib::Remote {
    fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
        Ok(())
    }
}
