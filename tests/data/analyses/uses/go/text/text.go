package text

// Upper is called from another package as text.Upper.
func Upper(s string) string { return s }

func lower(s string) string { return s }

// Title calls lower in its own package.
func Title(s string) string { return lower(s) }

type Buf struct{ n int }

// Write is called through a value.
func (b *Buf) Write() { b.n++ }
