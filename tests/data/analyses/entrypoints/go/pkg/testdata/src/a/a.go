package a

func fixtureOnly() {}

type fixtureType struct{}

func (fixtureType) method() {}
