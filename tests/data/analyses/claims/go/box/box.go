package box

type box struct{ n int }

func (b *box) complete() int { return b.n }

func Run() int {
	b := &box{n: 1}
	return b.complete()
}

// unusedHelper is what nothing calls.
func unusedHelper() int { return 2 }

func onDone() int { return 3 }
