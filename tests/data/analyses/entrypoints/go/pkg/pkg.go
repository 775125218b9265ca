package pkg

func init() {
	register()
}

func register() {}

func unusedGo() {}
