#![allow(dead_code)]
fn truly_dead() -> u32 {
    0
}

pub fn run() -> u32 {
    helper()
}

fn helper() -> u32 {
    1
}

/// Like #[test], but nothing runs it.
fn doc_mentions_test() {}

#[no_mangle]
extern "C" fn called_from_c() {}

#[unsafe(export_name = "zn_entry")]
extern "C" fn exported_by_name() {}

#[panic_handler]
fn on_panic(_info: &core::panic::PanicInfo) -> ! {
    loop {}
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn plain_test() {
        assert_eq!(run(), 1);
    }

    #[tokio::test(flavor = "multi_thread",
                  worker_threads = 2)]
    async fn runtime_test_over_lines() {}

    #[test]
    #[cfg_attr(miri, ignore)] // slow under miri
    fn commented_attributes() {}

    /// Documented.
    #[rstest]
    #[case(1)]
    fn parameterised(#[case] n: u32) {}

    #[cfg_attr(not(loom), test)]
    fn test_under_cfg_attr() {}

    #[bench] fn bench_on_its_line(b: &mut Bencher) {}

    #[inline]
    fn unused_test_helper() {}
}
